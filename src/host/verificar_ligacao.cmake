# Checks the two programs of the shipped host after linking.
# - PAPEL=frente, the executable the browser starts: it must not need libcrypto (nor
#   libssl) or libm, nor carry any of libcrypto's code.
# - PAPEL=nucleo with ADIADA=ON (libcrypto loaded on first use): it must not need libcrypto.
# - Both: they export nothing of their own (every symbol they define for others is a C
#   library one, e.g. a copy of __libc_single_threaded@GLIBC_2.32): a PKCS#11 module
#   loaded into the full host must never bind to our code.
# Run: cmake -DEXECUTAVEL=<file> -DPAPEL=frente|nucleo -DREADELF=<readelf> -P verificar_ligacao.cmake
execute_process(COMMAND ${READELF} --dynamic --dyn-syms --wide ${EXECUTAVEL}
                OUTPUT_VARIABLE _saida RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${EXECUTAVEL}")
endif()
if(PAPEL STREQUAL "frente")
  foreach(_lib libcrypto libssl libm\\.)
    if(_saida MATCHES "NEEDED[^\n]*${_lib}")
      message(FATAL_ERROR "${EXECUTAVEL} needs ${_lib}: start-up would map it for every request")
    endif()
  endforeach()
  execute_process(COMMAND ${READELF} --syms --wide ${EXECUTAVEL} OUTPUT_VARIABLE _tabela)
  if(_tabela MATCHES " ((EVP|OPENSSL|CRYPTO|X509|ossl)_[A-Za-z0-9_]*)")
    message(FATAL_ERROR "${EXECUTAVEL} carries ${CMAKE_MATCH_1} of libcrypto")
  endif()
elseif(NOT PAPEL STREQUAL "nucleo")
  message(FATAL_ERROR "PAPEL must be frente or nucleo")
elseif(ADIADA AND _saida MATCHES "NEEDED[^\n]*libcrypto")
  message(FATAL_ERROR "${EXECUTAVEL} needs libcrypto at start: a libcrypto function it calls is missing from "
                      "src/host/libcrypto_adiada.cpp")
endif()
string(REPLACE "\n" ";" _linhas "${_saida}")
foreach(_l IN LISTS _linhas)
  # Defined symbols only (an index, not UND, in the section column).
  if(_l MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ +([^ ]+)")
    set(_simbolo "${CMAKE_MATCH_2}")
    if(NOT _simbolo MATCHES "@GLIBC_")
      message(FATAL_ERROR "${EXECUTAVEL} exports ${_simbolo}")
    endif()
  endif()
endforeach()
