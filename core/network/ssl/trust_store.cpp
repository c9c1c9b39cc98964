#include "core/network/ssl/trust_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace Network {

namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(1, '=') + value : std::string();
}

// What the system's set is read from: the variables are read when a store
// is loaded, so a change of them makes another store.
std::string SystemKey() {
  return EnvironmentValue(X509_get_default_cert_file_env()) + '\n' +
         EnvironmentValue(X509_get_default_cert_dir_env());
}

X509_STORE* Load(const std::string& extraPath) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A system without trusted certificates is not a failure: its servers
  // are then refused.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  if (extraPath.empty()) return store;
  struct stat info;
  bool loaded = false;
  if (::stat(extraPath.c_str(), &info) == 0) {
    loaded = S_ISDIR(info.st_mode) ? X509_STORE_load_path(store, extraPath.c_str()) == 1
                                   : X509_STORE_load_file(store, extraPath.c_str()) == 1;
  }
  if (!loaded) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

X509_STORE* SharedTrustStore(const std::string& extraPath) {
  // Kept for the life of the process: contexts on other threads may still
  // verify with them at exit.
  static std::mutex* lock = new std::mutex;
  static auto* stores = new std::map<std::string, X509_STORE*>;
  const std::string key = SystemKey() + '\n' + extraPath;
  std::lock_guard<std::mutex> guard(*lock);
  auto found = stores->find(key);
  if (found == stores->end()) {
    X509_STORE* store = Load(extraPath);
    if (!store) return nullptr;
    found = stores->emplace(key, store).first;
  }
  X509_STORE_up_ref(found->second);
  return found->second;
}

}  // namespace Network
