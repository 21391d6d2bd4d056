// The window commands, registered by the toolkit layer after the features'.
#pragma once

namespace ondrel {

class Dispatcher;

namespace shell {
void register_commands(Dispatcher& d);
}  // namespace shell

}  // namespace ondrel
