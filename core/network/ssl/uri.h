// Certificate locations: store:///CU?My#thumbprint, file:///C:/certs/a.pem,
// or a plain path (scheme "file").
#pragma once

#include <memory>
#include <string>

namespace Network {

class Uri {
 public:
  virtual ~Uri() = default;
  virtual const std::u16string& GetScheme() const = 0;
  virtual const std::u16string& GetAuthority() const = 0;
  virtual const std::u16string& GetPath() const = 0;
  virtual const std::u16string& GetQuery() const = 0;
  virtual const std::u16string& GetFragment() const = 0;
  // The whole text as it was given (less a removed fragment).
  virtual std::u16string ToString() const = 0;
  virtual void RemoveFragment() = 0;
  virtual std::unique_ptr<Uri> Clone() const = 0;
};

// Throws 0x30406 (the text as message) when a scheme is not followed by "//".
std::unique_ptr<Uri> MakeUri(const std::u16string& text);

// The local file-system path of a "file" location: an absolute path of the
// location's path part; a drive "C:" stands for the root and '\' for '/'.
// Empty when the path names another drive.
std::string LocalPathOf(const Uri& location);

}  // namespace Network
