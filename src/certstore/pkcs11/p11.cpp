/*
 * Turns PKCS#11 return codes into the errors the rest of the store reports. rvName gives a code's
 * readable name from a fixed table, or its hex value when the table lacks it. rvFailure sorts a
 * code into one of a few user-facing failure kinds, or none. Rv::error joins the two into a
 * TokenError that carries the function name, the code's name, that failure kind and whether the
 * call came from a database or a token, and TokenError::Classificar later turns the kind and
 * origin into the user's message.
 */
#include "certstore/pkcs11/p11.h"

#include <cstdio>
#include <memory>

namespace certstore::pkcs11 {
namespace {

using kov::FalhaAssinatura;

// Pairs a return code with the spelling of its constant, so a message can show the name instead of
// a number.
struct RvNome {
  CK_RV rv;
  const char* name;
};

// The stringizing operator makes each entry's name exactly the constant's spelling: RV(CKR_OK)
// becomes {CKR_OK, "CKR_OK"}.
#define RV(x) {x, #x}
// Searched front to back by rvName, so if a code ever appeared twice, the first entry's name would
// be the one shown.
constexpr RvNome kNames[] = {
    RV(CKR_OK), RV(CKR_CANCEL), RV(CKR_HOST_MEMORY), RV(CKR_SLOT_ID_INVALID), RV(CKR_GENERAL_ERROR),
    RV(CKR_FUNCTION_FAILED), RV(CKR_ARGUMENTS_BAD), RV(CKR_NO_EVENT), RV(CKR_NEED_TO_CREATE_THREADS),
    RV(CKR_CANT_LOCK), RV(CKR_ATTRIBUTE_READ_ONLY), RV(CKR_ATTRIBUTE_SENSITIVE),
    RV(CKR_ATTRIBUTE_TYPE_INVALID), RV(CKR_ATTRIBUTE_VALUE_INVALID), RV(CKR_ACTION_PROHIBITED),
    RV(CKR_DATA_INVALID), RV(CKR_DATA_LEN_RANGE), RV(CKR_DEVICE_ERROR), RV(CKR_DEVICE_MEMORY),
    RV(CKR_DEVICE_REMOVED), RV(CKR_ENCRYPTED_DATA_INVALID), RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    RV(CKR_FUNCTION_CANCELED), RV(CKR_FUNCTION_NOT_PARALLEL), RV(CKR_FUNCTION_NOT_SUPPORTED),
    RV(CKR_KEY_HANDLE_INVALID), RV(CKR_KEY_SIZE_RANGE), RV(CKR_KEY_TYPE_INCONSISTENT),
    RV(CKR_KEY_NOT_NEEDED), RV(CKR_KEY_CHANGED), RV(CKR_KEY_NEEDED), RV(CKR_KEY_INDIGESTIBLE),
    RV(CKR_KEY_FUNCTION_NOT_PERMITTED), RV(CKR_KEY_NOT_WRAPPABLE), RV(CKR_KEY_UNEXTRACTABLE),
    RV(CKR_MECHANISM_INVALID), RV(CKR_MECHANISM_PARAM_INVALID), RV(CKR_OBJECT_HANDLE_INVALID),
    RV(CKR_OPERATION_ACTIVE), RV(CKR_OPERATION_NOT_INITIALIZED), RV(CKR_PIN_INCORRECT),
    RV(CKR_PIN_INVALID), RV(CKR_PIN_LEN_RANGE), RV(CKR_PIN_EXPIRED), RV(CKR_PIN_LOCKED),
    RV(CKR_SESSION_CLOSED), RV(CKR_SESSION_COUNT), RV(CKR_SESSION_HANDLE_INVALID),
    RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED), RV(CKR_SESSION_READ_ONLY), RV(CKR_SESSION_EXISTS),
    RV(CKR_SESSION_READ_ONLY_EXISTS), RV(CKR_SESSION_READ_WRITE_SO_EXISTS), RV(CKR_SIGNATURE_INVALID),
    RV(CKR_SIGNATURE_LEN_RANGE), RV(CKR_TEMPLATE_INCOMPLETE), RV(CKR_TEMPLATE_INCONSISTENT),
    RV(CKR_TOKEN_NOT_PRESENT), RV(CKR_TOKEN_NOT_RECOGNIZED), RV(CKR_TOKEN_WRITE_PROTECTED),
    RV(CKR_UNWRAPPING_KEY_HANDLE_INVALID), RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT), RV(CKR_USER_ALREADY_LOGGED_IN),
    RV(CKR_USER_NOT_LOGGED_IN), RV(CKR_USER_PIN_NOT_INITIALIZED), RV(CKR_USER_TYPE_INVALID),
    RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN), RV(CKR_USER_TOO_MANY_TYPES), RV(CKR_WRAPPED_KEY_INVALID),
    RV(CKR_WRAPPED_KEY_LEN_RANGE), RV(CKR_WRAPPING_KEY_HANDLE_INVALID), RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT), RV(CKR_RANDOM_SEED_NOT_SUPPORTED), RV(CKR_RANDOM_NO_RNG),
    RV(CKR_DOMAIN_PARAMS_INVALID), RV(CKR_CURVE_NOT_SUPPORTED), RV(CKR_BUFFER_TOO_SMALL),
    RV(CKR_SAVED_STATE_INVALID), RV(CKR_INFORMATION_SENSITIVE), RV(CKR_STATE_UNSAVEABLE),
    RV(CKR_CRYPTOKI_NOT_INITIALIZED), RV(CKR_CRYPTOKI_ALREADY_INITIALIZED), RV(CKR_MUTEX_BAD),
    RV(CKR_MUTEX_NOT_LOCKED), RV(CKR_NEW_PIN_MODE), RV(CKR_NEXT_OTP), RV(CKR_EXCEEDED_MAX_ITERATIONS),
    RV(CKR_FIPS_SELF_TEST_FAILED), RV(CKR_LIBRARY_LOAD_FAILED), RV(CKR_PIN_TOO_WEAK),
    RV(CKR_PUBLIC_KEY_INVALID), RV(CKR_FUNCTION_REJECTED),
    // NSS's own codes, seen when its database files cannot be opened.
    {0xCE534351UL, "CKR_NSS_CERTDB_FAILED"}, {0xCE534352UL, "CKR_NSS_KEYDB_FAILED"},
};
#undef RV

}  // namespace

std::string rvName(CK_RV rv) {
  for (const auto& n : kNames) {
    if (n.rv == rv) return n.name;
  }
  // A code the table lacks is shown as hex, padded to eight digits: 0x80000001 gives
  // "CKR_0x80000001". The buffer holds even a 64-bit value's sixteen digits, the prefix and the
  // NUL.
  char buf[32];
  std::snprintf(buf, sizeof buf, "CKR_0x%08lX", static_cast<unsigned long>(rv));
  return buf;
}

// The one table from return codes to what the user is told.
Failure rvFailure(CK_RV rv) {
  // Any code not listed gives std::nullopt, so its error has no failure kind, and Classificar then
  // returns two empty strings.
  switch (rv) {
    case CKR_PIN_INCORRECT:
    // A PIN the card refuses for its length or its characters is still a wrong PIN.
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_INVALID:
      return FalhaAssinatura::PinIncorreto;
    case CKR_PIN_LOCKED:
      return FalhaAssinatura::PinBloqueado;
    case CKR_FUNCTION_CANCELED:
      return FalhaAssinatura::Recusado;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_ERROR:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    // A USB token is its own reader: pulling it out takes the slot away with it.
    case CKR_SLOT_ID_INVALID:
      return FalhaAssinatura::TokenAusente;
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return FalhaAssinatura::ChaveAusente;
    default:
      return std::nullopt;
  }
}

// Only the origin picks the key store the message names: Database means the NSS database, and
// every other origin means a token.
std::pair<std::string, std::string> TokenError::Classificar() const {
  if (!failure_) return {"", ""};
  return kov::classificar(*failure_, origin_ == Origin::Database ? kov::GuardaChave::Banco : kov::GuardaChave::Token);
}

kov::Erro tokenError(std::string text, Failure failure, Origin origin) {
  return std::make_shared<TokenError>(std::move(text), failure, origin);
}

// CKR_OK gives a null error. Otherwise a failed C_Login with CKR_PIN_INCORRECT yields "C_Login:
// CKR_PIN_INCORRECT" with the failure PinIncorreto.
kov::Erro Rv::error(Origin origin) const {
  if (rv == CKR_OK) return nullptr;
  return tokenError(std::string(function) + ": " + rvName(rv), rvFailure(rv), origin);
}

}  // namespace certstore::pkcs11
