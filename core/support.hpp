// The core's plumbing in one include, for the rooms that use most of it:
// OpenSSL's handles and errors, memory that wipes itself, and the naming
// of failures.
#pragma once

#include <filecrypt/failure.hpp>
#include <filecrypt/process.hpp>
#include <filecrypt/text.hpp>

#include "invariant.hpp"
#include "naming.hpp"
#include "openssl_errors.hpp"
#include "openssl_handles.hpp"
#include "secure_memory.hpp"
