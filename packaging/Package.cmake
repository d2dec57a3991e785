# Debian packages, built by `make package` (cpack in the build folder):
#   hj212-driver        the driver, /etc/hj212-driver/config.yaml (a conffile),
#                       the systemd unit and README.Debian
#   hj212-driver-tools  hj212-inspect, station-sim, platform-sim
# Dependencies are the runtime libraries the programs link, computed by
# dpkg-shlibdeps.

set(HJ_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})

# The packaged configuration is etc/config.yaml with the settings of an
# installed service: the spool folder under the unit's StateDirectory, the
# broker on this machine, the diagnostic pages on.
function(hj_packaged_config in out)
  file(READ ${in} cfg)
  set(edits
      "\n  dir: \"\"( +#)|\n  dir: /var/lib/hj212-driver/outbox\\1"
      "\n    host: mqtt( +#)|\n    host: localhost\\1"
      "\n    host: rabbitmq( +#)|\n    host: localhost\\1"
      "\n      - kafka:9092\n|\n      - localhost:9092\n"
      "\n  enable: false( +# start the diagnostic)|\n  enable: true\\1"
      "\n  port: \"\"( +# its listening port)|\n  port: \"10213\"\\1")
  foreach(edit ${edits})
    string(REPLACE "|" ";" parts "${edit}")
    list(GET parts 0 pattern)
    list(GET parts 1 replacement)
    if(NOT cfg MATCHES "${pattern}")
      message(FATAL_ERROR "packaged config.yaml: no line matches '${pattern}' in ${in}")
    endif()
    string(REGEX REPLACE "${pattern}" "${replacement}" cfg "${cfg}")
  endforeach()
  string(PREPEND cfg "# Installed by the hj212-driver package (a conffile: your changes are kept on\n"
                     "# upgrade). Set serviceId and the broker, then: systemctl enable --now hj212-driver\n"
                     "# See /usr/share/doc/hj212-driver/README.Debian.\n#\n")
  file(WRITE ${out} "${cfg}")
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/etc/config.yaml)
hj_packaged_config(${PROJECT_SOURCE_DIR}/etc/config.yaml ${CMAKE_BINARY_DIR}/packaging/config.yaml)

install(TARGETS hj212-driver RUNTIME DESTINATION bin COMPONENT driver)
install(FILES ${CMAKE_BINARY_DIR}/packaging/config.yaml DESTINATION /etc/hj212-driver
        COMPONENT driver)
install(FILES ${HJ_PKG_DIR}/hj212-driver.service DESTINATION /lib/systemd/system
        COMPONENT driver)
install(FILES ${HJ_PKG_DIR}/README.Debian DESTINATION share/doc/hj212-driver COMPONENT driver)
install(FILES ${PROJECT_SOURCE_DIR}/examples/start-config.json
        DESTINATION share/doc/hj212-driver/examples COMPONENT driver)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/ DESTINATION share/doc/hj212-driver/examples
        COMPONENT driver OPTIONAL PATTERN "tests" EXCLUDE)
install(TARGETS hj212-inspect station-sim platform-sim RUNTIME DESTINATION bin COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hj212-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "hj212-driver maintainers <hj212-driver@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL driver tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME hj212-driver)
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
    ${HJ_PKG_DIR}/debian/conffiles ${HJ_PKG_DIR}/debian/postinst ${HJ_PKG_DIR}/debian/prerm
    ${HJ_PKG_DIR}/debian/postrm)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME hj212-driver-tools)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION
    "HJ 212 station driver\nReceives HJ 212-2017/2025 packets of environmental monitoring stations over\nTCP, converts their values and publishes JSON points to MQTT, AMQP or Kafka,\nwith an outbox that keeps points through broker outages.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "tools of the HJ 212 station driver\nhj212-inspect (reads a captured byte stream), station-sim (simulated\nstations) and platform-sim (a stand-in platform service).")
include(CPack)
