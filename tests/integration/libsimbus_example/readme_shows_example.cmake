# The README shows the example program as it is built and tested: the whole
# of examples/linux/levers.c, indented by four spaces as a code block.
file(READ ${README} readme)
file(READ ${EXAMPLE} text)
# (CMake's "^" matches after every replacement, so the first line is done apart.)
string(REGEX REPLACE "\n([^\n])" "\n    \\1" block "${text}")
string(PREPEND block "    ")
string(FIND "${readme}" "${block}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} as it stands (indented by four spaces, whole)")
endif()
