/*
 * Builds volume names by cutting the archive's file name at its last dot and putting text between
 * the two halves. SetName makes the cut, GetName joins base, insertion and tail afresh in one
 * shared buffer, and StripNumber shortens the base for the GetName calls that follow.
 */
#include "core/backup/archive_name_generator.h"

#include <new>

#include "core/include/file/dir.h"

namespace backupmedia {
namespace {

std::u16string Decimal(uint64_t n) {
  // The lowest digit comes out first, so each one goes in front; the loop runs once even for 0,
  // which gives "0".
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n != 0);
  return digits;
}

}  // namespace

ArchiveNameGenerator::ArchiveNameGenerator(const ArchiveNameGenerator& other)
    : base_(other.base_), tail_(other.tail_), valid_(other.valid_) {}

ArchiveNameGenerator& ArchiveNameGenerator::operator=(const ArchiveNameGenerator& other) {
  if (this != &other) {
    base_ = other.base_;
    inserted_.clear();
    tail_ = other.tail_;
    buffer_.clear();
    valid_ = other.valid_;
  }
  return *this;
}

ArchiveNameGenerator::~ArchiveNameGenerator() = default;

void ArchiveNameGenerator::SetName(const char16_t* name) {
  try {
    std::u16string text = name ? std::u16string(name) : std::u16string();
    size_t component = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == u'/' || text[i] == u'\\') component = i + 1;
    // Only a dot in the last component counts: in "a.b/arc" the component starts at 4 and the dot
    // is at 1, so the tail stays empty.
    size_t dot = text.rfind(u'.');
    const size_t point = (dot != std::u16string::npos && dot >= component) ? dot : text.size();
    base_ = text.substr(0, point);
    tail_ = text.substr(point);
    inserted_.clear();
    buffer_.reserve(text.size() + 11);
    valid_ = true;
  } catch (const std::bad_alloc&) {
    valid_ = false;
  }
}

const char16_t* ArchiveNameGenerator::GetName(int64_t n) {
  if (!valid_) return nullptr;
  try {
    if (n > 0) {
      inserted_ = Decimal(static_cast<uint64_t>(n));
    } else if (n == -1) {
      inserted_ = u"$1";
    } else if (n == -2) {
      inserted_ = u"$2";
    } else {
      inserted_.clear();
    }
    buffer_ = base_;
    buffer_ += inserted_;
    if (n != -3) buffer_ += tail_;
    return buffer_.c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool ArchiveNameGenerator::StripNumber(uint32_t n, i_dir* directory) {
  if (n == 0 || !valid_) return false;
  const std::u16string digits = Decimal(n);
  if (base_.size() <= digits.size()) return false;
  // For n = 12 the base "arc12" gives start 3 and becomes "arc".
  const size_t start = base_.size() - digits.size();
  if (base_.compare(start, digits.size(), digits) != 0) return false;
  if (directory && directory->IsSeparator(base_[start - 1])) return false;
  base_.resize(start);
  inserted_ = digits;
  return true;
}

}  // namespace backupmedia
