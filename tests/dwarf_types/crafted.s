# Compile units written by hand: variables whose types a reader must pass
# over (a reference to a non-type entry, pointer cycles, a typedef without a
# name, a reference leading outside the unit), between ones it decodes.
	.section .debug_abbrev,"",@progbits
.Labbrev:
	.uleb128 1, 0x11	# compile_unit, children
	.byte 1
	.uleb128 0x03, 0x08	# name: string
	.uleb128 0x13, 0x0b	# language: data1
	.byte 0, 0
	.uleb128 2, 0x34	# variable: name, type ref4
	.byte 0
	.uleb128 0x03, 0x08
	.uleb128 0x49, 0x13
	.byte 0, 0
	.uleb128 3, 0x24	# base_type: name, byte_size, encoding
	.byte 0
	.uleb128 0x03, 0x08
	.uleb128 0x0b, 0x0b
	.uleb128 0x3e, 0x0b
	.byte 0, 0
	.uleb128 4, 0x0f	# pointer_type: type ref4
	.byte 0
	.uleb128 0x49, 0x13
	.byte 0, 0
	.uleb128 5, 0x2e	# subprogram: name
	.byte 0
	.uleb128 0x03, 0x08
	.byte 0, 0
	.uleb128 6, 0x34	# variable: name, type as data4
	.byte 0
	.uleb128 0x03, 0x08
	.uleb128 0x49, 0x06
	.byte 0, 0
	.uleb128 7, 0x34	# variable: type ref4 only
	.byte 0
	.uleb128 0x49, 0x13
	.byte 0, 0
	.uleb128 8, 0x16	# typedef: type ref4 only
	.byte 0
	.uleb128 0x49, 0x13
	.byte 0, 0
	.uleb128 9, 0x13	# structure_type with children: name
	.byte 1
	.uleb128 0x03, 0x08
	.byte 0, 0
	.uleb128 10, 0x0d	# member: name, type ref4, data_member_location data1
	.byte 0
	.uleb128 0x03, 0x08
	.uleb128 0x49, 0x13
	.uleb128 0x38, 0x0b
	.byte 0, 0
	.uleb128 11, 0x13	# structure_type with children, unnamed
	.byte 1
	.byte 0, 0
	.byte 0

	.section .debug_info,"",@progbits
.Lcu:
	.long .Lcu_end - .Lcu_version
.Lcu_version:
	.value 4
	.long .Labbrev
	.byte 8
	.uleb128 1
	.string "crafted.c"
	.byte 0x0c	# C99
.Lint:
	.uleb128 3
	.string "int"
	.byte 4, 5
	.uleb128 2
	.string "good"
	.long .Lint - .Lcu
.Lfunc:
	.uleb128 5
	.string "func"
	.uleb128 2
	.string "notAType"
	.long .Lfunc - .Lcu
.Lloop1:
	.uleb128 4
	.long .Lloop2 - .Lcu
.Lloop2:
	.uleb128 4
	.long .Lloop1 - .Lcu
	.uleb128 2
	.string "loop"
	.long .Lloop1 - .Lcu
	.uleb128 6
	.string "dataForm"
	.long .Lint - .Lcu
	.uleb128 7
	.long .Lint - .Lcu
.Lnameless:
	.uleb128 8
	.long .Lint - .Lcu
	.uleb128 2
	.string "anonTypedef"
	.long .Lnameless - .Lcu
	.uleb128 2
	.string "dangling"
	.long 0x7f00
.Lnode:
	.uleb128 9
	.string "node"
	.uleb128 10
	.string "next"
	.long .Lnodeptr - .Lcu
	.byte 0
	.byte 0
.Lnodeptr:
	.uleb128 4
	.long .Lnode - .Lcu
	.uleb128 2
	.string "list"
	.long .Lnodeptr - .Lcu
.Lself:
	.uleb128 11
	.uleb128 10
	.string "self"
	.long .Lselfptr - .Lcu
	.byte 0
	.byte 0
.Lselfptr:
	.uleb128 4
	.long .Lself - .Lcu
	.uleb128 2
	.string "selfAnon"
	.long .Lself - .Lcu
	.uleb128 2
	.string "good"
	.long .Lnodeptr - .Lcu
	.uleb128 2
	.string "last"
	.long .Lint - .Lcu
	.byte 0
.Lcu_end:

# A second unit: references count from its own header.
.Lcu2:
	.long .Lcu2_end - .Lcu2_version
.Lcu2_version:
	.value 4
	.long .Labbrev
	.byte 8
	.uleb128 1
	.string "second.c"
	.byte 0x0c
.Lint2:
	.uleb128 3
	.string "long"
	.byte 8, 5
	.uleb128 2
	.string "dangling2"
	.long 0x7f00
	.uleb128 2
	.string "second"
	.long .Lint2 - .Lcu2
	.byte 0
.Lcu2_end:

	.section .note.GNU-stack,"",@progbits
