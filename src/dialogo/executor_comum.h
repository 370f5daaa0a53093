#pragma once
/// What the dialog runners share.
namespace kov::executor {

/// Seconds after which every dialog closes itself unanswered.
inline constexpr int segundosLimite = 300;

}  // namespace kov::executor
