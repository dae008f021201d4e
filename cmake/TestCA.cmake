# Generates a throw-away certificate authority and server certificates for the HTTPS tests at
# configure time, so no private key is ever committed. A second, unrelated CA lets tests check
# that a server signed by the wrong authority is refused. The server certificate is made again
# whenever its list of names changes. (Names under .localhost reach 127.0.0.1 without a hosts
# entry: a portal's federated server on a name of its own, for tests and the sample portal.)
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VELLUMIR_TEST_CA_DIR ${CMAKE_BINARY_DIR}/testca)
set(vellumir_test_san
  "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.test,DNS:*.maps.arcgis.com,DNS:www.arcgis.com,DNS:*.arcgis.com,DNS:*.blob.core.windows.net,DNS:server.localhost,DNS:other.localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
set(vellumir_old_san "")
if(EXISTS ${VELLUMIR_TEST_CA_DIR}/san.ext)
  file(READ ${VELLUMIR_TEST_CA_DIR}/san.ext vellumir_old_san)
endif()
if(NOT EXISTS ${VELLUMIR_TEST_CA_DIR}/server.pem OR NOT vellumir_old_san STREQUAL vellumir_test_san)
  file(MAKE_DIRECTORY ${VELLUMIR_TEST_CA_DIR})
  file(WRITE ${VELLUMIR_TEST_CA_DIR}/san.ext "${vellumir_test_san}")
  foreach(ca ca other-ca)
    if(NOT EXISTS ${VELLUMIR_TEST_CA_DIR}/${ca}.pem)
      execute_process(COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -days 3650
        -subj "/CN=Vellumir test ${ca}" -keyout ${ca}.key -out ${ca}.pem
        WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} req -newkey rsa:2048 -nodes -subj "/CN=localhost"
    -keyout server.key -out server.csr
    WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -req -in server.csr -CA ca.pem -CAkey ca.key
    -CAcreateserial -days 3650 -extfile san.ext -out server.pem
    WORKING_DIRECTORY ${VELLUMIR_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
