# Checks the two files of the shipped host after linking.
# - PAPEL=frente, the executable the browser starts: it must not need libcrypto (nor
#   libssl) or libm, and exports nothing of its own (every symbol it defines for others
#   is a C library one, e.g. a copy of __libc_single_threaded@GLIBC_2.32).
# - PAPEL=nucleo, the full host it loads: it exports kov_nucleo and nothing else (a
#   PKCS#11 module loaded into the same process must never bind to our code).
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
  set(_permitido "@GLIBC_")
elseif(PAPEL STREQUAL "nucleo")
  set(_permitido "^kov_nucleo$")
else()
  message(FATAL_ERROR "PAPEL must be frente or nucleo")
endif()
string(REPLACE "\n" ";" _linhas "${_saida}")
foreach(_l IN LISTS _linhas)
  # Defined symbols only (an index, not UND, in the section column).
  if(_l MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ +([^ ]+)")
    set(_simbolo "${CMAKE_MATCH_2}")
    if(NOT _simbolo MATCHES "${_permitido}")
      message(FATAL_ERROR "${EXECUTAVEL} exports ${_simbolo}")
    endif()
  endif()
endforeach()
