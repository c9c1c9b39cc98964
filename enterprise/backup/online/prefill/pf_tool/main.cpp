// pf_tool: uploads a prefill backup into a user's box on the online storage
// service, recovers a user's backups, and prints a backup's parameters.
#include "core/common/logs/startup.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"

int main(int argc, char** argv) { return Backup::Online::program_main(argc, argv); }
