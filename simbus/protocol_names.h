// The names by which the client finds one version of the simulator: pipe,
// registry key and values, configuration file and section, main window class.
// They are build settings (see simbus/CMakeLists.txt), so that a deployment can
// target another version without a code change.
#pragma once

#if !defined(SIMBUS_DEFAULT_PIPE_NAME) || !defined(SIMBUS_REGISTRY_KEY) ||      \
    !defined(SIMBUS_PORT_VALUE_IPV4) || !defined(SIMBUS_PORT_VALUE_IPV6) ||     \
    !defined(SIMBUS_CONFIG_FILE) || !defined(SIMBUS_CONFIG_SECTION) ||          \
    !defined(SIMBUS_HOST_WINDOW_CLASS)
#error "the simulator's protocol names come from the build (simbus/CMakeLists.txt)"
#endif

#define SIMBUS_WIDE_(text) L##text
// The settings arrive as narrow literals; the client speaks wide text.
#define SIMBUS_WIDE(text) SIMBUS_WIDE_(text)
