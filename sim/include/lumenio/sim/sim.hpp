// The simulated interface hardware, all in one include: floating buses, the
// box, the card, the buses they attach to, the recording decorators and the
// rig that assembles them.
#ifndef LUMENIO_SIM_SIM_HPP
#define LUMENIO_SIM_SIM_HPP

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>
#include <lumenio/sim/floating.hpp>
#include <lumenio/sim/recording.hpp>
#include <lumenio/sim/rig.hpp>

#endif
