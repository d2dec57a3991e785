#!/usr/bin/env bash
echo "The demo arrives with the platform link and the program entry."
