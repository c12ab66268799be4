// The Python kit: everything a face file needs.
#pragma once

#include "python/kit/args.hpp"
#include "python/kit/delivery.hpp"
#include "python/kit/enum_class.hpp"
#include "python/kit/error.hpp"
#include "python/kit/gil.hpp"
#include "python/kit/instance.hpp"
#include "python/kit/module.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/type_builder.hpp"
