"""Writes the seed corpus of fuzz/fuzz_vm.cpp for the model and constraint instructions.

Input layout of the target: [calldata count][entries...][output slot count][code...]. Run from
the repository root with the module built: PYTHONPATH=build/python python3 fuzz/make_vm_seeds.py
"""
import sys
import ririr.asm as asm

def code(src):
    import re
    src = re.sub(r'\s+(?=[A-Z])', '\n', src)
    return asm.assemble_source(src)[15:]  # the instruction stream without the KRBC header

def model(size, rows, cols, lin=(), quad=()):
    b = bytes([3, size, rows, cols, len(lin)])
    for i, v in lin: b += bytes([i, v & 0xFF])
    b += bytes([len(quad)])
    for i, j, v in quad: b += bytes([i, j, v & 0xFF])
    return b

def vec(vals):
    return bytes([2, len(vals)]) + bytes(v & 0xFF for v in vals)

def sample(n, rows, cols):
    return bytes([4, n, rows, cols])

def seed(name, entries, outputs, src):
    data = bytes([len(entries)]) + b''.join(entries) + bytes([outputs]) + code(src)
    open('fuzz/corpus/fuzz_vm/' + name, 'wb').write(data)

seed('model_build', [], 2, """
PUSH 6 BQMX r0 PUSH 2 PUSH 3 RESIZE r0
PUSH 4 PUSH 9 SETLINE r0 PUSH 4 PUSH -9 ADDLINE r0 PUSH 4 GETLINE r0
PUSH 5 PUSH 2 PUSH 7 SETQUAD r0 PUSH 2 PUSH 5 GETQUAD r0 PUSH 1 PUSH 10 PUSH 3 ADDQUAD r0
PUSH 1 PUSH 1 ROWFIND r0 PUSH 1 PUSH 0 COLFIND r0 PUSH 1 ROWSUM r0 PUSH 2 COLSUM r0
PUSH 4 SQMX r1 PUSH 3 PUSH 2 KRMX r2 PUSH 3 PUSH 1 KRMX r2
PUSH 4 BSMX r3 PUSH 3 SSMX r4 PUSH 2 PUSH 5 XSMX r5 PUSH 2 PUSH 2 RESIZE r4
PUSH 1 PUSH -1 SETLINE r4 PUSH 1 ROWSUM r4 PUSH 0 PUSH -1 ROWFIND r4 PUSH 0 COLSUM r4
PUSH 0 OUTPUT r0 PUSH 1 OUTPUT r4
""")
seed('constraints', [model(6, 2, 3, [(1, 2)], [(0, 1, 3)]), vec([0, 1, 4]), vec([1, 2, 3])], 1, """
PUSH 0 INPUT r0 PUSH 1 INPUT r1 PUSH 2 INPUT r2
PUSH 1 PUSH 4 ONEHOTR r0 PUSH 2 PUSH 1 ONEHOTC r0 PUSH 5 PUSH 1 ONEHOTR r0
PUSH 3 PUSH 1 PUSH 6 EXCLUDE r0 PUSH 0 PUSH 1 PUSH 2 IMPLIES r0
PUSH 3 PUSH 1 EQUALITY r0 r1 r2 PUSH 1 PUSH 1 ATLEAST r0 r1 PUSH 3 PUSH 1 ATLEASTW r0 r1 r2
PUSH 0 PUSH 1 PUSH 5 REDUCE r0 POP
PUSH 0 OUTPUT r0
""")
seed('energy', [model(4, 2, 2, [(0, 1), (3, -2)], [(0, 1, 2), (2, 3, -1)]), sample(4, 2, 2)], 1, """
PUSH 0 INPUT r0 PUSH 1 INPUT r1 ENERGY r0 r1 PUSH 2 PUSH 5 SETLINE r1 ENERGY r0 r1
PUSH 3 BSMX r2 ENERGY r0 r2 ENERGY r1 r1
""")
seed('bounds', [model(3, 1, 1)], 1, """
PUSH 0 INPUT r0 PUSH 1 PUSH 100000 RESIZE r0 PUSH 0 ROWSUM r0 PUSH 0 PUSH 1 ONEHOTR r0
PUSH 0 PUSH 1 ONEHOTC r0 PUSH 1099511627776 BSMX r1 PUSH 100000 SSMX r1
PUSH -7 BQMX r2 PUSH 0 GETLINE r2
""")
seed('penalty_loop', [vec([0, 1, 2, 3]), vec([1, 1, 2, 2])], 1, """
PUSH 8 BQMX r0 PUSH 0 INPUT r1 PUSH 1 INPUT r2
PUSH 0 PUSH 5 RANGE LIDX r3
  LOAD r3 PUSH 2 EQUALITY r0 r1 r2
  PUSH 2 PUSH 1 ATLEAST r0 r1
  LOAD r3 PUSH 1 ATLEASTW r0 r1 r2
  PUSH 0 PUSH 1 LOAD r3 REDUCE r0 VECPUSH r1 LOAD r3 VECPUSH r2
NEXT
PUSH 0 OUTPUT r0
""")
# The execution loop's fused sequences and checked blocks, with near misses: a register of the
# wrong kind or unset, a divisor of 0 and of 1, a stack near empty, LVAL over models.
seed('fused_loops', [vec([3, -1, 4, 1, 5]), model(2, 1, 1)], 1, """
PUSH 0 STOW r0 PUSH 5 BQMX r5 PUSH 0 INPUT r6 PUSH 1 INPUT r7
PUSH 0 PUSH 4 RANGE
  LIDX r1 LOAD r1 SQR PUSH 7 MOD LOAD r0 ADD STOW r0
  LOAD r0 LIDX r2 LOAD r2 PUSH 3 DIV LOAD r2 MUL STOW r3
  LOAD r1 INC STOW r4 LOAD r3 LOAD r4 SUB PUSH 1 MOD POP
  PUSH 0 PUSH 5 ITER r6 LOAD r1 LIDX r2 LOAD r2 LVAL r3 LOAD r3 ADDQUAD r5 NEXT
NEXT
PUSH 0 STOW r1
.0: LOAD r1 SQR PUSH -3 MOD LOAD r0 ADD STOW r0 LOAD r1 INC STOW r1
LOAD r1 PUSH 9 LT JUMPI .0
LOAD r0 PUSH 0 LT JUMPI .0
PUSH 0 PUSH 2 ITER r7 LVAL r8 LOAD r8 NEXT
LOAD r6 LOAD r9 ADD PUSH 0 DIV
PUSH 0 OUTPUT r5
""")
