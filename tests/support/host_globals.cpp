// The logging switches are the host program's; the test host defines them.
bool blDebugOutput = false;
bool blLogToStdout = true;
