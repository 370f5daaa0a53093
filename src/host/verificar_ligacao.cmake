# Checks the product executable built with libcrypto inside: the shared libcrypto must not
# be among its libraries, and none of the static copy's functions may be exported (a
# PKCS#11 module that brings the shared libcrypto would otherwise bind some of its calls
# to our copy and mix the two copies' state).
# Run: cmake -DEXECUTAVEL=<file> -DREADELF=<readelf> -P verificar_ligacao.cmake
execute_process(COMMAND ${READELF} --dynamic --dyn-syms --wide ${EXECUTAVEL}
                OUTPUT_VARIABLE _saida RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${EXECUTAVEL}")
endif()
if(_saida MATCHES "NEEDED[^\n]*libcrypto")
  message(FATAL_ERROR "${EXECUTAVEL} still needs the shared libcrypto beside the static one")
endif()
# Every symbol the executable defines for others must be a C library one (e.g. a copy of
# __libc_single_threaded@GLIBC_2.32): the executable exports nothing of its own.
string(REPLACE "\n" ";" _linhas "${_saida}")
foreach(_l IN LISTS _linhas)
  if(_l MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ +([^ ]+)")
    set(_simbolo "${CMAKE_MATCH_2}")
    if(NOT _simbolo MATCHES "@GLIBC_")
      message(FATAL_ERROR "${EXECUTAVEL} exports ${_simbolo}")
    endif()
  endif()
endforeach()
