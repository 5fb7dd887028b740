# Tool data of the simulated gripper, as the robot reports it for the tool in
# use (name, mass kg, CoM m in the flange frame, inertia kg*m^2 about the CoM
# in the TCP axes: xx yy zz xy xz yz, TCP pose in the flange frame: x y z qw qx qy qz).
# arm7.urdf with this tool mounted is equivalent to arm7_tool.urdf.
name = Gripper
mass = 0.8
CoM = 0 0.01 0.06
inertia = 0.002 0.0025 0.0012 0.0001 0 0.0002
tcp_location = 0.01 0 0.12 0.9238795325112867 0 0 0.3826834323650898
