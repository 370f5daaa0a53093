#pragma once
/// The child's side of a module out of the process: the module's answer to one request.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "certstore/pkcs11/wire.h"

namespace certstore::pkcs11 {

/// Makes the call `request` asks of `f` and writes the reply into `reply`; false when the
/// request is malformed (the child then stops).
bool AnswerRequest(CK_FUNCTION_LIST* f, std::span<const std::uint8_t> request, wire::Writer& reply);

/// Answers requests from `fd` (each an 8-byte number, echoed in its reply, and the call)
/// until the other end goes away or sends nonsense.
void ServeModule(CK_FUNCTION_LIST* f, int fd);

}  // namespace certstore::pkcs11
