// Builds the test programs' precompiled headers (GoogleTest's and nlohmann's JSON), which every
// test program reuses: CMakeLists.txt's kivo_test_pch.
