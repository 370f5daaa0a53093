#pragma once
/// The installer file of an update: where it is written, and its start.
#include <filesystem>

#include "atualizacao/atualizacao.h"
#include "comum/bytes.h"
#include "comum/erro.h"

namespace kov {

/// Writes `corpo` as the installer into a new private folder under `base` (the system's
/// temporary folder when empty); gives the file's path. Nothing is left on failure.
Resultado<std::filesystem::path> gravarInstalador(const std::filesystem::path& base, BytesVista corpo);

}  // namespace kov
