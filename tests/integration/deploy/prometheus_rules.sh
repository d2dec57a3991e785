#!/usr/bin/env bash
# The Prometheus example: the configuration and rules load, and every alert
# fires and clears on the synthetic series of its unit tests.
set -euo pipefail
cd "$1/deploy/prometheus"
promtool check config prometheus.yml
promtool check rules alerts.yml
promtool test rules tests/alerts_test.yml
