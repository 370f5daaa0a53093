#pragma once
/// The two programs of the shipped host. The executable the browser starts answers what
/// needs no certificate work itself and, at the first request that does, executes the full
/// host installed beside it, handing over what it already took from standard input.
///
/// The full host's arguments then are: the starting program's own path (argv[0]: the path
/// the browser and the manifests know), kMarcaFrente, the number of an open descriptor
/// holding the body of the pending request frame ("-" when none), then the arguments the
/// browser gave. The rest of standard input is read from where the executable stopped.
inline constexpr const char* kMarcaFrente = "--kov-assinador-frente";
