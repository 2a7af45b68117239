#pragma once

#include <QString>

// Why writing a file failed, as a short phrase for a row of the queue: the program's own
// translated words for the common causes (a full disk, a used-up quota, a file too large for the
// disk, a read-only disk, missing permission, a failing disk), the system's text for the rest.
QString writeErrorCause(int error);
