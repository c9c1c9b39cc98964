// The program's resource package (a zip beside the program file with the
// extension ".dat", or appended to the program file) and the localised
// strings read from it. A translation lies in a folder named after its
// language ("es/resource.xml"); English lies at the top.
//
// Languages come from the Linux locale: the list in LANGUAGE, then the first
// of LC_ALL, LC_MESSAGES and LANG that is set; "en" when none names one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/file/zipfile.h"

class resource_string_set;

// Null for a null path or when neither the ".dat" file nor the path itself
// opens as a zip. path: the program file, a Windows path.
zip_file_impl* OpenResourcePackage(const char16_t* path);
// Null is allowed. Sets made over the package must be destroyed first.
void CloseResourcePackage(zip_file_impl* package);

// A set over one text file of the package (for example "resource.xml") in
// the user's best language; null when no language's file can be read. The
// set refers to the package, which must outlive it.
resource_string_set* CreateResourceSet(zip_file_impl* package, const char* name);
void DestroyResourceSet(resource_string_set* set);
// The text of the first "string" element whose "name" is key; valid while
// the set lives. Null for a null set or a missing key.
const char16_t* LookupResourceString(resource_string_set* set, const char* key);

// A package file in one language ("en" is the top of the package); null for
// a null or empty language.
ri_file* OpenForLanguage(zip_file_impl* package, const char* name, const char* language);
// The file in the first language of the user's list that has it, else the
// English one; the language taken goes to language (capacity - 1 characters
// at most, then a terminator).
ri_file* OpenLocalised(zip_file_impl* package, const char* name, char* language, size_t capacity);

// The user's languages as package folder names, best first, with their
// aliases, without repeats: built once per process.
const std::vector<std::string>& ResourceLanguages();
// The same list built from an environment lookup (null for unset).
std::vector<std::string> ResourceLanguagesFrom(const std::function<const char*(const char*)>& getenv);
// A locale name (language, '_', country, any ".codeset" or "@modifier") as a
// package language: "zh_HK" is "zh_TW", "es_MX" is "es"; "" for "C", "POSIX"
// and names shorter than two letters.
std::string PackageLanguageOf(const std::string& locale_name);

// Registers a callback told when the language list changes; called once at
// once. A callback registered twice (same key) is kept once.
void RegisterLanguageChangeCallback(const void* key, std::function<void()> callback);

// The program's own texts: "resource.xml" of the program's package, loaded
// on first use and kept until exit. Null when the package, the file or the
// key is missing.
const char16_t* GetLocalizedText(const char* key);
// The program's package, opened on first use (first without a path, then
// from the program file) and kept until exit; null when there is none.
zip_file_impl* GetResourcePackage();
// The program file's full path as a Windows path (at most 260 characters).
std::u16string GetModuleFilePath();
