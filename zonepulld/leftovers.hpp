// Temporary files that a run killed outright (SIGKILL, a crash, a power
// cut) left behind, removed when zonepulld starts and no child of its own
// can be writing one.
#pragma once

#include <string>
#include <vector>

// Removes, logging a line for each:
// - zonepull's temporary zone files ("NSXX" and eight letters or digits, as
//   zonepull names them) in `zonepull_dirs`, the ETC directories of the
//   zones held, when such a directory is one zonepull would write in;
// - zonepulld's own temporaries ("NAME.new." and letters or digits) in the
//   state folder `state_folder` and, of the metrics file, in `metrics_dir`
//   (empty: none).
// Only regular files owned by the user zonepulld runs as are touched.
void remove_leftovers(const std::vector<std::string>& zonepull_dirs, const std::string& state_folder,
                      const std::string& metrics_dir);

// Whether `name` is one zonepull gives its temporary zone file.
bool is_zonepull_temporary(const std::string& name);
// Whether `name` is one zonepulld gives a file it writes before the rename.
bool is_own_temporary(const std::string& name);
