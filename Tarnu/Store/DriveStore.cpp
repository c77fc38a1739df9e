// The local drive store grows here.
