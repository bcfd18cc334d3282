# The product's signing identity. -DVXL_SIGNING_DIR names a folder with the pinned
# certificate authorities (ca*.crt, PEM) and the signer (signer.crt and signer.key, PEM);
# without it the build makes a development CA and signer in <build>/signing (never
# committed) and pins those.
#   VXL_SIGNING_FOLDER   the folder in use
#   VXL_SIGNING_CERT     the signer's certificate
#   VXL_SIGNING_KEY      the signer's key
set(VXL_SIGNING_DIR "" CACHE PATH "Folder with the pinned CA certificates and the signer's certificate and key")
if(VXL_SIGNING_DIR)
  set(VXL_SIGNING_FOLDER ${VXL_SIGNING_DIR})
else()
  set(VXL_SIGNING_FOLDER ${CMAKE_BINARY_DIR}/signing)
  if(NOT EXISTS ${VXL_SIGNING_FOLDER}/signer.crt)
    file(MAKE_DIRECTORY ${VXL_SIGNING_FOLDER})
    find_program(VXL_OPENSSL openssl REQUIRED)
    file(WRITE ${VXL_SIGNING_FOLDER}/signer.ext
         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    set(run WORKING_DIRECTORY ${VXL_SIGNING_FOLDER} OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${VXL_OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt
                            -days 3650 -sha256 -subj "/C=DE/O=Vexlor Development/CN=Vexlor Development CA"
                            -addext "basicConstraints=critical,CA:TRUE" ${run})
    execute_process(COMMAND ${VXL_OPENSSL} req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr
                            -subj "/C=DE/O=Vexlor Development/CN=Vexlor Development Code Signing" ${run})
    execute_process(COMMAND ${VXL_OPENSSL} x509 -req -in signer.csr -CA ca.crt -CAkey ca.key -CAcreateserial
                            -out signer.crt -days 3650 -sha256 -extfile signer.ext ${run})
  endif()
endif()
set(VXL_SIGNING_CERT ${VXL_SIGNING_FOLDER}/signer.crt)
set(VXL_SIGNING_KEY ${VXL_SIGNING_FOLDER}/signer.key)
