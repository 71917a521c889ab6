package main

import (
	"os"
	"os/signal"
	"runtime"
	"syscall"
)

func init() {
	runtime.LockOSThread()
}

var count uint64

func sleepytime() {
	count++
}

// handled runs once for every SIGUSR1 the program received.
func handled() {
	count += 2
}

// Keeps one SIGUSR1 in flight to the main thread (the one a debugger
// traces) at all times: the next is sent once the last has reached main.
func main() {
	pid := syscall.Getpid()
	received := make(chan os.Signal, 1)
	signal.Notify(received, syscall.SIGUSR1)
	ack := make(chan bool)
	go func() {
		for {
			syscall.Tgkill(pid, pid, syscall.SIGUSR1)
			<-ack
		}
	}()
	for {
		select {
		case <-received:
			handled()
			ack <- true
		default:
		}
		sleepytime()
	}
}
