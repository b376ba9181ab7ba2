# cmake -DDIR=<folder> -DOUT=<file> -P relay-roots.cmake
# Joins the folder's PEM root certificates (*.crt) into the one blob the
# library embeds.
file(GLOB roots ${DIR}/*.crt)
list(SORT roots)
set(pem "")
foreach(file ${roots})
  file(READ ${file} text)
  string(APPEND pem "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${pem}")
file(RENAME ${OUT}.tmp ${OUT})
