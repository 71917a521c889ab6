package main

import (
	"runtime"
	"time"
)

func init() {
	runtime.LockOSThread()
}

func sleepytime() {
	time.Sleep(10 * time.Millisecond)
}

// Runs for a short while, then exits with status 0.
func main() {
	for i := 0; i < 20; i++ {
		sleepytime()
	}
}
