// The platform's exception classes. Every error of the system is an exception
// that carries a message text; the subclasses only tell the kind apart.
#pragma once

#include <exception>
#include <string>

namespace plix {

// Base class of every exception the system raises.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A text that is not a number of the wanted type ("'%s' is not a valid integer value").
class EConvertError : public Exception { using Exception::Exception; };
// A variant that cannot be converted to the asked type.
class EVariantError : public Exception { using Exception::Exception; };
class EVariantTypeCastError : public EVariantError { using EVariantError::EVariantError; };
// An index outside a list ("List index out of bounds (%d)").
class EListError : public Exception { using Exception::Exception; };
// An object of the wrong class given where one class is required ("Invalid class typecast").
class EInvalidCast : public Exception { using Exception::Exception; };
// Stream failures.
class EStreamError : public Exception { using Exception::Exception; };
class EReadError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
// A memory block that cannot be allocated.
class EOutOfMemory : public Exception { using Exception::Exception; };

// Raises EListError for an index outside [0, count).
void CheckListIndex(long long index, long long count);

}  // namespace plix
