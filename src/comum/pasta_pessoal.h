#pragma once
/// The user's home folder.
#include <string>

namespace kov {

/// HOME when it is an absolute path, else the folder of the user's password-database
/// entry; empty when neither gives one.
std::string pastaPessoal();

}  // namespace kov
