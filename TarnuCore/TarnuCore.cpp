// The core library grows here.
