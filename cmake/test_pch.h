// Precompiled headers of the test executables: the product's common set plus GoogleTest.
#pragma once

#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
