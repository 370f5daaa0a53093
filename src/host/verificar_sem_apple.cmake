# Checks a Linux executable carries nothing of the CF/Security stand-in, which exists only
# for the tests: no CF*/Sec* function or kCF*/kSec* constant, nothing of its script.
# Run: cmake -DEXECUTAVEL=<file> -DNM=<nm> -P verificar_sem_apple.cmake
execute_process(COMMAND ${NM} ${EXECUTAVEL} OUTPUT_VARIABLE _saida ERROR_VARIABLE _erros RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${EXECUTAVEL}: ${_erros}")
endif()
string(REPLACE "\n" ";" _linhas "${_saida}")
foreach(_l IN LISTS _linhas)
  if(_l MATCHES "^[0-9a-f ]* [A-Za-z] (k?(CF|Sec)[A-Z][A-Za-z0-9_]*|_ZN[0-9]*plataforma[^ ]*)$")
    message(FATAL_ERROR "${EXECUTAVEL} carries ${CMAKE_MATCH_1} of the CF/Security stand-in")
  endif()
endforeach()
