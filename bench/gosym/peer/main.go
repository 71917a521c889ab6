// Command peer measures Go's own debug/gosym on the questions that
// gosym_bench asks of ours (same file, same rules for picking PCs, names and
// lines) and prints one "<name> <ns per op>" line per benchmark.
//
// Usage: peer <executable>
package main

import (
	"debug/elf"
	"debug/gosym"
	"fmt"
	"os"
	"testing"
)

const funcStep = 7

type sections struct {
	symtab, pclntab []byte
	text            uint64
}

func read(path string) (sections, error) {
	f, err := elf.Open(path)
	if err != nil {
		return sections{}, err
	}
	defer f.Close()
	var s sections
	if s.symtab, err = f.Section(".gosymtab").Data(); err != nil {
		return s, err
	}
	if s.pclntab, err = f.Section(".gopclntab").Data(); err != nil {
		return s, err
	}
	s.text = f.Section(".text").Addr
	return s, nil
}

func build(s sections) *gosym.Table {
	t, err := gosym.NewTable(s.symtab, gosym.NewLineTable(s.pclntab, s.text))
	if err != nil {
		panic(err)
	}
	return t
}

type line struct {
	file string
	line int
}

func queryLines() []line {
	var ls []line
	for _, f := range []struct {
		name string
		n    int
	}{{"/usr/lib/go-1.19/src/cmd/go/main.go", 254}, {"/usr/lib/go-1.19/src/runtime/map.go", 1418}} {
		for l := 1; l <= f.n; l += 3 {
			ls = append(ls, line{f.name, l})
		}
	}
	return ls
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: peer <executable>")
		os.Exit(2)
	}
	path := os.Args[1]
	s, err := read(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	t := build(s)
	var pcs []uint64
	var names []string
	for i := 0; i < len(t.Funcs); i += funcStep {
		f := t.Funcs[i]
		pcs = append(pcs, f.Entry+(f.End-f.Entry)/2)
		names = append(names, f.Name)
	}
	lines := queryLines()

	var sink interface{}
	benchmarks := []struct {
		name string
		fn   func(b *testing.B)
	}{
		{"Build", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				sink = build(s)
			}
		}},
		{"Load", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				s2, err := read(path)
				if err != nil {
					b.Fatal(err)
				}
				sink = build(s2)
			}
		}},
		{"PCToLine", func(b *testing.B) {
			j := 0
			for i := 0; i < b.N; i++ {
				file, _, _ := t.PCToLine(pcs[j])
				sink = file
				if j++; j == len(pcs) {
					j = 0
				}
			}
		}},
		{"LineToPC", func(b *testing.B) {
			j := 0
			for i := 0; i < b.N; i++ {
				pc, _, _ := t.LineToPC(lines[j].file, lines[j].line)
				sink = pc
				if j++; j == len(lines) {
					j = 0
				}
			}
		}},
		{"BuildAndLineToPC", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				pc, _, _ := build(s).LineToPC("/usr/lib/go-1.19/src/cmd/go/main.go", 90)
				sink = pc
			}
		}},
		{"LookupFunc", func(b *testing.B) {
			j := 0
			for i := 0; i < b.N; i++ {
				sink = t.LookupFunc(names[j])
				if j++; j == len(names) {
					j = 0
				}
			}
		}},
	}
	for _, bm := range benchmarks {
		r := testing.Benchmark(bm.fn)
		fmt.Printf("%s %d\n", bm.name, r.NsPerOp())
	}
	_ = sink
}
