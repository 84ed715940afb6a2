#pragma once

// The register commands' streams get their memory from functions the program
// installs at start-up; tests install the same kind: twice the capacity asked.
void InstallStreamMemory();
