package main

import (
	"runtime"
)

func init() {
	runtime.LockOSThread()
}

var sink uint64

func main() {
	for {
		sleepytime()
	}
}

// sleepytime keeps the program busy in straight-line code, so that wherever
// a debugger stops it the next instruction lies at a higher address.
func sleepytime() {
	x := sink
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 17
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 13
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 11
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 7
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 5
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 3
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 17
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 13
	sink = x
}
