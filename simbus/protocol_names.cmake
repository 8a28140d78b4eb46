# The names by which the client finds one version of the simulator. Cache
# settings, so that a deployment can target another version without a code
# change; each becomes a compile definition read by simbus/protocol_names.h.
set(SIMBUS_DEFAULT_PIPE_NAME "SimVendor SimHost v4\\SimBus" CACHE STRING
    "the simulator's pipe name on its server, after \\\\server\\pipe\\")
set(SIMBUS_REGISTRY_KEY "SOFTWARE\\SimVendor\\SimHost v4" CACHE STRING
    "key under HKEY_CURRENT_USER where the simulator publishes its TCP ports")
set(SIMBUS_PORT_VALUE_IPV4 "SimBus_Port_IPv4" CACHE STRING "registry value of the IPv4 port")
set(SIMBUS_PORT_VALUE_IPV6 "SimBus_Port_IPv6" CACHE STRING "registry value of the IPv6 port")
set(SIMBUS_CONFIG_FILE "SimBus.cfg" CACHE STRING "configuration file name in each of its folders")
set(SIMBUS_CONFIG_SECTION "SimBus" CACHE STRING "configuration section of index 0; SECTION.N for N")
set(SIMBUS_HOST_WINDOW_CLASS "SIMHOSTMAIN" CACHE STRING "class of the simulator's main window")

set(SIMBUS_PROTOCOL_NAMES SIMBUS_DEFAULT_PIPE_NAME SIMBUS_REGISTRY_KEY SIMBUS_PORT_VALUE_IPV4
    SIMBUS_PORT_VALUE_IPV6 SIMBUS_CONFIG_FILE SIMBUS_CONFIG_SECTION SIMBUS_HOST_WINDOW_CLASS)

# simbus_protocol_names(target scope): the settings as C string literals.
function(simbus_protocol_names target scope)
  foreach(name ${SIMBUS_PROTOCOL_NAMES})
    string(REPLACE "\\" "\\\\" literal "${${name}}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    target_compile_definitions(${target} ${scope} "${name}=\"${literal}\"")
  endforeach()
endfunction()
