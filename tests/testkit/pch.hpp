#pragma once
#include "engine/core/pch.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
