// Failed Windows calls as file-layer errors: the table from Windows error
// numbers to module-4 codes and texts, and the record kinds that carry the
// failing call's name and the paths involved.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/include/file/file.h"

// Replaces code and text by the table's entry when the Windows error (also
// wrapped as an HRESULT, 0x8007xxxx) is listed; otherwise leaves them.
void MapWin32FileError(int32_t system_error, int32_t& code, const char16_t*& text);

// Reads the thread's last Windows error first, maps it, and makes a record
// with the (possibly replaced) code and text, the location and the parameter
// "function", with the Windows error as its reason.
Common::Error MakeFileError(Common::ErrorLocation location, const char* function, int32_t code,
                            const char16_t* text);
// The same with the code's own fixed text.
Common::Error MakeFileError(Common::ErrorLocation location, const char* function, int32_t code);

// The record kinds that name paths. Each answers its own parameters by name
// and "$module"; other names answer null or 0. Code 0 gives the empty error.
// "function" (narrow) and "path" (wide): parameter list "function,path,$module";
// operation is what file_error::FindFailedOperation finds it by.
Common::Error MakeFunctionPathError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                    const char* function, const char16_t* path,
                                    file_error::Operation operation = file_error::Operation::kOther);
// "Path" (wide) and "Hints" (number): parameter list "Path,Hints,$module".
Common::Error MakePathHintsError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                 const char16_t* path, uint64_t hints);
// "path" and "name" (both wide): parameter list "path,name,$module".
Common::Error MakePathNameError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                const char16_t* path, const char16_t* name);
