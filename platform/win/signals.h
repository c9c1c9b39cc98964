// The signal set-up the console programs share: what the parent ignored
// stays ignored, and a file-size limit fails a write instead of ending the
// process.
#pragma once

namespace platform {

// Whether signal is ignored now, as the parent left it when the program
// started (nohup's SIGHUP, a background job's SIGINT). Such a signal stays
// ignored: it is given no handler and is never blocked or waited for (a
// blocked signal is queued even while ignored).
bool SignalIgnored(int signal);

// Writes past the file-size limit (ulimit -f) fail with EFBIG, an error the
// writer names and cleans up after, instead of SIGXFSZ ending the process
// in the middle of a file.
void FailWritesPastFileSizeLimit();

}  // namespace platform
