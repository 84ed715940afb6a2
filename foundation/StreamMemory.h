#pragma once

// Installs the process-wide block functions of GExternalAllocateStream (the
// camera client's image and upload streams): capacity doubled on each growth,
// so a stream that keeps growing reallocates rarely. Called once from each
// program's main, before any thread starts; tests, benchmarks and fuzz targets
// call it too.
void InstallStreamMemory();
