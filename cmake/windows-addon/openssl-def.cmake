# Writes a module-definition file of the OpenSSL functions that a Windows
# node.exe exports, read from its export table.
#   cmake -DNODE_EXE=node.exe -DOUTPUT=node-openssl.def -P openssl-def.cmake
execute_process(COMMAND x86_64-w64-mingw32-objdump -p ${NODE_EXE} OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump could not read ${NODE_EXE}")
endif()
# The names after the "[Ordinal/Name Pointer] Table" heading, one a line:
# "\t[  12] NAME". OpenSSL's public functions are plain C names with its
# prefixes; C++ (mangled, "?..."), Node-API and libuv names stay out.
string(FIND "${table}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${NODE_EXE} has no export table")
endif()
string(SUBSTRING "${table}" ${start} -1 table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  if(name MATCHES "^(SSL|TLS|DTLS|EVP|X509|OPENSSL|OSSL|ERR|BIO|BN|EC|ECDSA|PEM|ASN1|CRYPTO|CONF|OBJ|RAND|PKCS8|d2i|i2d)_")
    string(APPEND names "    ${name}\n")
  endif()
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${NODE_EXE} exports no OpenSSL functions")
endif()
file(WRITE ${OUTPUT} "LIBRARY node.exe\nEXPORTS\n${names}")
