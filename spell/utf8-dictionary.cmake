# cmake -DIN=<file> -DOUT=<file> -P utf8-dictionary.cmake
# Re-encodes an ISO-8859-2 Hunspell file as UTF-8 and makes its SET line say so.
execute_process(
  COMMAND iconv -f ISO-8859-2 -t UTF-8 ${IN}
  COMMAND sed "s/^SET ISO8859-2\\r\\?$/SET UTF-8/"
  OUTPUT_FILE ${OUT}.tmp
  RESULTS_VARIABLE codes)
if(NOT codes STREQUAL "0;0")
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "could not convert ${IN} to UTF-8")
endif()
file(RENAME ${OUT}.tmp ${OUT})
