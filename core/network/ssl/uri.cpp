/*
 * Splits a location text once, in the constructor, into scheme, authority, path, query and
 * fragment, and keeps the text beside them so that it can be given back as written. MakeUri is the
 * way in. LocalPathOf then turns the parsed path into one with '/' separators and no drive,
 * comparing path and whole text to tell a plain path from a URI.
 */
#include "core/network/ssl/uri.h"

#include "core/common/text.h"
#include "core/network/ssl/ssl_error.h"

namespace Network {

namespace {

class UriImpl : public Uri {
 public:
  explicit UriImpl(const std::u16string& text);
  UriImpl(std::u16string scheme, std::u16string authority, std::u16string path,
          std::u16string query, std::u16string fragment, std::u16string text)
      : scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        path_(std::move(path)),
        query_(std::move(query)),
        fragment_(std::move(fragment)),
        text_(std::move(text)) {}

  const std::u16string& GetScheme() const override { return scheme_; }
  const std::u16string& GetAuthority() const override { return authority_; }
  const std::u16string& GetPath() const override { return path_; }
  const std::u16string& GetQuery() const override { return query_; }
  const std::u16string& GetFragment() const override { return fragment_; }
  std::u16string ToString() const override { return text_; }

  void RemoveFragment() override {
    if (fragment_.empty()) return;
    fragment_.clear();
    const size_t hash = text_.find(u'#');
    if (hash != std::u16string::npos) text_.resize(hash);
  }

  std::unique_ptr<Uri> Clone() const override {
    // Hands over the parts as they stand instead of parsing the text again, so a removed fragment
    // stays removed in the copy.
    return std::make_unique<UriImpl>(GetScheme(), GetAuthority(), GetPath(), GetQuery(),
                                     GetFragment(), ToString());
  }

 private:
  std::u16string scheme_;
  std::u16string authority_;
  std::u16string path_;
  std::u16string query_;
  std::u16string fragment_;
  std::u16string text_;
};

UriImpl::UriImpl(const std::u16string& text) : text_(text) {
  const size_t colon = text.find(u':');
  // A colon at index 1 follows a drive letter, as in C:\certs\a.pem, so the whole text is a path,
  // just as when there is no colon; a '?' or '#' in it is not split off.
  if (colon == std::u16string::npos || colon == 1) {
    scheme_ = u"file";
    path_ = text;
    return;
  }
  scheme_ = text.substr(0, colon);
  if (text.compare(colon + 1, 2, u"//") != 0) {
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kLocation, text);
  }
  const size_t start = colon + 3;
  const size_t slash = text.find(u'/', start);
  if (slash == std::u16string::npos) {
    authority_ = text.substr(start);
    return;
  }
  authority_ = text.substr(start, slash - start);
  const size_t path_start = slash + 1;
  size_t fragment_start = std::u16string::npos;
  const size_t question = text.find(u'?', path_start);
  if (question != std::u16string::npos) {
    path_ = text.substr(path_start, question - path_start);
    const size_t hash = text.find(u'#', question + 1);
    // With '?' at 11 and '#' at 14 the length is 14 - 11 - 1 = 2, which gives My.
    query_ = text.substr(question + 1, hash == std::u16string::npos ? std::u16string::npos
                                                                     : hash - question - 1);
    fragment_start = hash;
  } else {
    const size_t hash = text.find(u'#', path_start);
    path_ = text.substr(path_start, hash == std::u16string::npos ? std::u16string::npos
                                                                  : hash - path_start);
    fragment_start = hash;
  }
  // Without this test npos + 1 would wrap to 0 and the fragment would become the whole text.
  if (fragment_start != std::u16string::npos) fragment_ = text.substr(fragment_start + 1);
}

}  // namespace

std::unique_ptr<Uri> MakeUri(const std::u16string& text) { return std::make_unique<UriImpl>(text); }

std::string LocalPathOf(const Uri& location) {
  std::string path = Common::WideToUtf8String(location.GetPath());
  // This comes before the test for a leading '/', so that C:\certs ends as /certs and gets no
  // second separator.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Only a text taken whole as a path equals its path; a URI's path lacks at least the scheme and
  // the slashes.
  const bool plain = location.GetPath() == location.ToString();
  if (path.size() >= 2 && path[1] == ':') {
    if (path[0] != 'C' && path[0] != 'c') return {};
    path.erase(0, 2);
  } else if (plain) {
    return path;  // absolute or relative to the working folder
  }
  // A drive path and the path of a URI (which never keeps its leading '/')
  // are absolute.
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace Network
