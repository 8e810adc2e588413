// The host functions and classes of the module, by group, for registration in order.
#pragma once

#include "frame.hpp"

namespace kestrum::py {

// hashing.cpp
extern PyMethodDef blake3_hash_def;
extern PyMethodDef blake3_hash_mt_def;
extern PyMethodDef blake3_hash_file_root_def;
extern PyMethodDef batch_blake3_hash_def;
extern PyMethodDef batch_blake3_hash_file_roots_def;

// adaptors.cpp: creates the class objects.
PyObject* make_s3_storage_adaptor_type();

}  // namespace kestrum::py
