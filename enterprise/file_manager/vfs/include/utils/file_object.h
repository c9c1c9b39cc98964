// Checks that turn the pending error of a file object into an exception, for
// code that throws Common::Error around calls on files.
#pragma once

#include "core/common/error.h"
#include "core/include/file/file.h"

namespace FileManagement {

class State {
 public:
  virtual ~State() = default;
  // Throws the watched object's pending error; passes when there is none.
  virtual void Check() = 0;
};

class FileObjectState : public State {
 public:
  explicit FileObjectState(file_object* object) : object_(object) {}

  // The object's error is taken, so the object is left clean either way. A
  // missing object means the open that should have made it failed.
  void Check() override {
    if (!object_) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    object_->TakeError().ThrowIfFailed();
  }

 private:
  file_object* object_;
};

}  // namespace FileManagement
