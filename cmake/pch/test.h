// The common headers plus GoogleTest and GoogleMock, for the test executables.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
