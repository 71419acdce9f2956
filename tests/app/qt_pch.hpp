#pragma once
// Precompiled for the test programs over Qt: the engine's heavy headers, Qt's core ones and GoogleTest.
#include "app/viewmodels/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
