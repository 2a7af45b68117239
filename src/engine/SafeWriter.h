#pragma once

// A test seam into CompressionEngine::writeOne: the steps of its write sequence, in order, and
// a hook called at each of them. Crash and fault tests use it to stop the sequence at one step;
// the program never sets a hook.
namespace safewriter {

enum class Step {
    Begin,          // the output path is chosen, nothing is written yet
    CreateTemp,     // before "<out>.qvtmp" is created
    WriteData,      // half of the data is in the temporary file
    ApplyMetadata,  // the data is complete, the metadata policy is about to run
    RewriteMetadata, // a metadata step has rewritten the temporary file
    SyncTemp,       // before the temporary file is forced to storage
    LinkBackup,     // before the previous output is linked to "<out>.qvorig"
    Exchange,       // asked whether the two files can change places in one step
    Rename,         // the checks are done; before the temporary file replaces the output
    Swapped,        // the new file is at the output path; before the file it replaced is checked
    SyncDirectory,  // the output is replaced; before the folder is flushed
    RemoveBackup,   // before "<out>.qvorig" is removed
    Finished,       // the write is complete
};
constexpr int kStepCount = int(Step::Finished) + 1;

// Returning true makes a step that can fail (CreateTemp, WriteData, RewriteMetadata, SyncTemp,
// LinkBackup, Rename) fail as the matching I/O error would, and makes Exchange refused as a file
// system without that operation refuses it. Null removes the hook.
using StepHook = bool (*)(Step);
void setStepHook(StepHook hook);

} // namespace safewriter
