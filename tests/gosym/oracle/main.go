// Command oracle prints what Go's own debug/gosym answers for an
// executable, in the form the symbol-table cross-check compares:
//
//	func <name> <entry> <end>        every function, in table order
//	file <name>                      every file name, sorted
//	pc <pc> <file>:<line> <func>     for a spread of PCs per function, and 0
//	line <file>:<line> <pc>          for the first lines of every file that those
//	                                 PCs lie on, then lines 1 to n+1 of each
//	                                 source file given
//
// Usage: oracle <executable> [source files...]
package main

import (
	"bufio"
	"bytes"
	"debug/elf"
	"debug/gosym"
	"fmt"
	"os"
	"sort"
)

// Lines asked for per file seen, to keep Go's one scan of every function
// per question within seconds on a large executable.
const linesPerFile = 3

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle <executable> [source files...]")
		os.Exit(2)
	}
	t, err := load(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for _, f := range t.Funcs {
		fmt.Fprintf(w, "func %s %x %x\n", f.Name, f.Entry, f.End)
	}
	var files []string
	for name := range t.Files {
		files = append(files, name)
	}
	sort.Strings(files)
	for _, name := range files {
		fmt.Fprintf(w, "file %s\n", name)
	}
	type fileLine struct {
		file string
		line int
	}
	var seen []fileLine
	perFile := map[string]int{}
	for _, pc := range SpreadPCs(t) {
		file, line, fn := t.PCToLine(pc)
		name := "-"
		if fn != nil {
			name = fn.Name
		}
		fmt.Fprintf(w, "pc %x %s:%d %s\n", pc, file, line, name)
		if file != "" && line > 0 && perFile[file] < linesPerFile {
			perFile[file]++
			seen = append(seen, fileLine{file, line})
		}
	}
	for _, fl := range seen {
		pc, _, _ := t.LineToPC(fl.file, fl.line)
		fmt.Fprintf(w, "line %s:%d %x\n", fl.file, fl.line, pc)
	}
	for _, src := range os.Args[2:] {
		data, err := os.ReadFile(src)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		n := bytes.Count(data, []byte("\n"))
		for line := 1; line <= n+1; line++ {
			pc, _, _ := t.LineToPC(src, line)
			fmt.Fprintf(w, "line %s:%d %x\n", src, line, pc)
		}
	}
}

func load(path string) (*gosym.Table, error) {
	f, err := elf.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	symtab, err := f.Section(".gosymtab").Data()
	if err != nil {
		return nil, err
	}
	pclntab, err := f.Section(".gopclntab").Data()
	if err != nil {
		return nil, err
	}
	return gosym.NewTable(symtab, gosym.NewLineTable(pclntab, f.Section(".text").Addr))
}

// SpreadPCs is 0 and, for every function, its entry, its middle, its last
// byte and the first byte after it.
func SpreadPCs(t *gosym.Table) []uint64 {
	pcs := []uint64{0}
	for _, f := range t.Funcs {
		pcs = append(pcs, f.Entry, f.Entry+(f.End-f.Entry)/2, f.End-1, f.End)
	}
	return pcs
}
