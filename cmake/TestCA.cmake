# Generates a throw-away certificate authority and server certificates for the HTTPS tests at
# configure time, so no private key is ever committed. A second, unrelated CA lets tests check
# that a server signed by the wrong authority is refused.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VELLUMIR_TEST_CA_DIR ${CMAKE_BINARY_DIR}/testca)
if(NOT EXISTS ${VELLUMIR_TEST_CA_DIR}/server.pem)
  file(MAKE_DIRECTORY ${VELLUMIR_TEST_CA_DIR})
  file(WRITE ${VELLUMIR_TEST_CA_DIR}/san.ext
    "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.test,DNS:*.maps.arcgis.com,DNS:www.arcgis.com,DNS:*.arcgis.com,DNS:*.blob.core.windows.net\n"
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
  foreach(ca ca other-ca)
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -days 3650
      -subj "/CN=Vellumir test ${ca}" -keyout ${ca}.key -out ${ca}.pem
      WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} req -newkey rsa:2048 -nodes -subj "/CN=localhost"
    -keyout server.key -out server.csr
    WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -req -in server.csr -CA ca.pem -CAkey ca.key
    -CAcreateserial -days 3650 -extfile san.ext -out server.pem
    WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
