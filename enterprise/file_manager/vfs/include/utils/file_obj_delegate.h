// Delegates: file objects that stand in front of another file (the inner
// file) and forward every operation to it, so a wrapper overrides only what
// it changes. The rule of every forwarded call: answer at once while the
// delegate holds an error; otherwise call the inner file and take its error
// (success included) as the delegate's own. The inner file thus stays usable
// and the caller reads a failure from the delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/common/noncopyable.h"
#include "core/include/file/file.h"

namespace file_delegate_detail {

template <class Pointer>
auto* RawPointer(const Pointer& pointer) {
  return pointer.get();
}

// The operations every random-access delegate forwards: IOCTL and the
// sized_file and raccess_file ones.
template <class Interface>
class forwarding_core : public Interface {
 public:
  void IOCTL(ioctl_request& request) override {
    Forward<void>([&](Interface& inner) { inner.IOCTL(request); });
  }
  void Rewind() override {
    Forward<void>([](Interface& inner) { inner.Rewind(); });
  }
  uint64_t Size() override {
    return Forward<uint64_t>([](Interface& inner) { return inner.Size(); });
  }
  uint64_t Seek(uint64_t position) override {
    return Forward<uint64_t>([&](Interface& inner) { return inner.Seek(position); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Forward<uint64_t>([&](Interface& inner) { return inner.SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Forward<uint64_t>([&](Interface& inner) { return inner.SeekEnd(delta); });
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    Forward<void>([&](Interface& inner) { inner.Unlock(offset, length); });
  }

 protected:
  // A failed inner file makes a failed delegate and is left clean.
  explicit forwarding_core(Interface* inner) : inner_(inner) { TakeInnerError(); }

  Interface* Inner() const { return inner_; }

  // The inner file's error, or its success, becomes the delegate's.
  void TakeInnerError() {
    if (inner_) this->ReplaceError(inner_->TakeError());
  }

  // One forwarded call; Result() while the delegate holds an error. Without
  // an inner file there is nothing to forward to: 0x4000E.
  template <class Result, class Call>
  Result Forward(Call&& call) {
    if (this->HasError()) return Result();
    if (!inner_) {
      this->StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
      return Result();
    }
    if constexpr (std::is_void_v<Result>) {
      call(*inner_);
      TakeInnerError();
    } else {
      Result result = call(*inner_);
      TakeInnerError();
      return result;
    }
  }

 private:
  Interface* inner_;
};

// The reading side: Read and LockShared.
template <class Base>
class read_forwarding : public Base {
 public:
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    this->template Forward<void>([&](auto& inner) { inner.Read(buffer, length, count); });
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    this->template Forward<void>([&](auto& inner) { inner.LockShared(offset, length, wait); });
  }

 protected:
  using Base::Base;
};

// The writing side: Write, Flush, Truncate and LockExclusive.
template <class Base>
class write_forwarding : public Base {
 public:
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    this->template Forward<void>([&](auto& inner) { inner.Write(buffer, length, count); });
  }
  void Flush() override {
    this->template Forward<void>([](auto& inner) { inner.Flush(); });
  }
  void Truncate(uint64_t size) override {
    this->template Forward<void>([&](auto& inner) { inner.Truncate(size); });
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    this->template Forward<void>([&](auto& inner) { inner.LockExclusive(offset, length, wait); });
  }

 protected:
  using Base::Base;
};

template <class Interface>
struct forwarding_for;
template <>
struct forwarding_for<ri_file> {
  using type = read_forwarding<forwarding_core<ri_file>>;
};
template <>
struct forwarding_for<ro_file> {
  using type = write_forwarding<forwarding_core<ro_file>>;
};
template <>
struct forwarding_for<rio_file> {
  using type = write_forwarding<read_forwarding<forwarding_core<rio_file>>>;
};

}  // namespace file_delegate_detail

// Forwarding bases over an inner file they do not own.
class ri_file_delegate_base : public file_delegate_detail::forwarding_for<ri_file>::type {
 public:
  explicit ri_file_delegate_base(ri_file* inner) : forwarding(inner) {}

 private:
  using forwarding = file_delegate_detail::forwarding_for<ri_file>::type;
};

class ro_file_delegate_base : public file_delegate_detail::forwarding_for<ro_file>::type {
 public:
  explicit ro_file_delegate_base(ro_file* inner) : forwarding(inner) {}

 private:
  using forwarding = file_delegate_detail::forwarding_for<ro_file>::type;
};

// Holders: the same bases owning the inner file through Pointer
// (std::unique_ptr for a sole owner, std::shared_ptr for a shared one).
template <class Pointer>
class ri_file_delegate_holder : public ri_file_delegate_base, public Common::NonCopyable {
 public:
  explicit ri_file_delegate_holder(Pointer inner)
      : ri_file_delegate_base(file_delegate_detail::RawPointer(inner)), owner_(std::move(inner)) {}

 protected:
  const Pointer& Owner() const { return owner_; }

 private:
  Pointer owner_;
};

template <class Pointer>
class ro_file_delegate_holder : public ro_file_delegate_base, public Common::NonCopyable {
 public:
  explicit ro_file_delegate_holder(Pointer inner)
      : ro_file_delegate_base(file_delegate_detail::RawPointer(inner)), owner_(std::move(inner)) {}

 protected:
  const Pointer& Owner() const { return owner_; }

 private:
  Pointer owner_;
};

// Both sides over one owned inner file (std::unique_ptr<rio_file> or
// std::shared_ptr<rio_file>).
template <class Pointer>
class rio_file_delegate_base : public file_delegate_detail::forwarding_for<rio_file>::type,
                               public Common::NonCopyable {
  using forwarding = file_delegate_detail::forwarding_for<rio_file>::type;

 public:
  explicit rio_file_delegate_base(Pointer inner)
      : forwarding(file_delegate_detail::RawPointer(inner)), owner_(std::move(inner)) {}

 protected:
  const Pointer& Owner() const { return owner_; }

 private:
  Pointer owner_;
};

namespace FileManagement {
namespace Traits {

// How a delegate holds its inner object: 0 owns it alone, 1 shares it.
template <class Interface, int Kind>
struct Reference;

template <class Interface>
struct Reference<Interface, 0> {
  using interface_type = Interface;
  using pointer = std::unique_ptr<Interface>;
};

template <class Interface>
struct Reference<Interface, 1> {
  using interface_type = Interface;
  using pointer = std::shared_ptr<Interface>;
};

}  // namespace Traits

// A delegate over ri_file or rio_file with the ownership of Ref
// (Traits::Reference<interface, 0 or 1>).
template <class Ref>
class FileObjDelegate
    : public file_delegate_detail::forwarding_for<typename Ref::interface_type>::type,
      public Common::NonCopyable {
  using forwarding = typename file_delegate_detail::forwarding_for<typename Ref::interface_type>::type;

 public:
  using interface_type = typename Ref::interface_type;
  using pointer = typename Ref::pointer;

  explicit FileObjDelegate(pointer inner)
      : forwarding(file_delegate_detail::RawPointer(inner)), inner_(std::move(inner)) {}

  // The inner object, still owned by the delegate.
  virtual interface_type* GetInner() const { return inner_.get(); }

 protected:
  const pointer& InnerPointer() const { return inner_; }

 private:
  pointer inner_;
};

template <class Ref>
class RIFileDelegate : public FileObjDelegate<Ref> {
  static_assert(std::is_same_v<typename Ref::interface_type, ri_file>, "RIFileDelegate is over ri_file");

 public:
  using FileObjDelegate<Ref>::FileObjDelegate;
};

template <class Ref>
class RioFileDelegateTemplate : public FileObjDelegate<Ref> {
  static_assert(std::is_same_v<typename Ref::interface_type, rio_file>, "RioFileDelegateTemplate is over rio_file");

 public:
  using FileObjDelegate<Ref>::FileObjDelegate;
};

}  // namespace FileManagement
